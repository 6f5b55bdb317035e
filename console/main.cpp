#include "console/Kx_faq_serverApp.h"

int main(int argc, char** argv)
{
    return kx::RunStation(argc, argv);
}
