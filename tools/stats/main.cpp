/*
 * Runs kx_faq_stats on the process's standard streams with the journal's current time.
 */
#include "journal/JournalTime.h"
#include "tools/stats/FaqStats.h"

#include <iostream>

int main(int argc, char** argv)
{
    return kx::RunFaqStats(argc, argv, std::cout, std::cerr, kx::JournalNowMs());
}
