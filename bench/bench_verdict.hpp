// The last line every benchmark prints: its figures, their targets and
// whether they were met ("met" only when every figure met its target).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace benchverdict {

class Verdict {
public:
    // One figure and its target, as they are to be read ("2.31x", "at most 1.3x").
    void add(const std::string& figure, const std::string& target, bool met) {
        items_.push_back({figure, target, met});
    }

    // "<what>: <figure>, target <target>; ...: met" (or "not met"); without a
    // figure (nothing ran, or every case failed): "<what>: no figure, target
    // <none_target>: not met".
    void print(const std::string& what, const std::string& none_target) const {
        if (items_.empty()) {
            std::printf("%s: no figure, target %s: not met\n", what.c_str(), none_target.c_str());
            return;
        }
        std::string text;
        bool all = true;
        for (const auto& i : items_) {
            if (!text.empty()) text += "; ";
            text += i.figure + ", target " + i.target;
            all = all && i.met;
        }
        std::printf("%s: %s: %s\n", what.c_str(), text.c_str(), all ? "met" : "not met");
    }

private:
    struct Item {
        std::string figure, target;
        bool met;
    };
    std::vector<Item> items_;
};

// printf into a std::string.
template <class... A>
std::string fmt(const char* format, A... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

}  // namespace benchverdict
