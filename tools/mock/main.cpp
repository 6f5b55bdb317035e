#include "tools/mock/MockStation.h"

int main(int argc, char** argv)
{
    return kx::RunFaqMock(argc, argv, stdout, stderr);
}
