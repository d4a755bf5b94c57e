// Records attempts in a loop and prints the number of each one whose commit
// returned, until it is killed: the writer side of the crash test.
//   ledger_crash_writer DATA_DIR FIRST_NUMBER
#include <cstdio>
#include <string>

#include "model_gateway/automode/ledger_crash_sample.h"
#include "model_gateway/automode/record_attempt.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto control = norl::route_ledger_control(argv[1]);
    for (long number = std::stol(argv[2]); number < std::stol(argv[2]) + 100000; ++number) {
        if (!norl::record_attempt(*control, 0, norl::crash_sample_attempt(number))) return 1;
        std::printf("%ld\n", number);
        std::fflush(stdout);
    }
    return 0;
}
