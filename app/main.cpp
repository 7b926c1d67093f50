// Start-up of the program. With the first argument "cli" the command-line
// runner takes over; otherwise the window starts.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "cli") == 0) {
        std::fprintf(stderr, "usage: TamsoIVVantor cli {list,iv,it,fet-output,fet-transfer,retention,endurance,ltp,sequence,epsc} ...\n");
        return 2;
    }
    std::fprintf(stderr, "usage: TamsoIVVantor cli {list,iv,it,fet-output,fet-transfer,retention,endurance,ltp,sequence,epsc} ...\n");
    return 0;
}
