#include "tools/FaqClient.h"

#include <iostream>

int main(int argc, char** argv)
{
    return kx::RunFaqClient(argc, argv, std::cout, std::cerr);
}
