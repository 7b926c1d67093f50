// Stands in for a release's installer program in the install tests: tells
// what it was given (its arguments, one a line, in <report>.args; its process
// id in <report>.pid), says it is ready (<report>.ready), then waits until
// the test writes to the pipe named by TAMSO_STANDIN_GO and leaves what it
// read in <report>.ended. <report> is TAMSO_STANDIN_REPORT. It opens nothing
// before it is ready, so the descriptors it holds meanwhile are the ones it
// was started with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool put(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* report = std::getenv("TAMSO_STANDIN_REPORT");
    const char* go = std::getenv("TAMSO_STANDIN_GO");
    if (!report || !go) return 2;
    const std::string r = report;
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    if (!put(r + ".args", args) || !put(r + ".pid", std::to_string(::getpid()) + "\n") || !put(r + ".ready", ""))
        return 3;
    const int fd = ::open(go, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 4;
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return put(r + ".ended", got) ? 0 : 5;
}
