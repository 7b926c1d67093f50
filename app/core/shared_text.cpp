#include "core/shared_text.hpp"

#include <mutex>
#include <unordered_set>

namespace tamso {
namespace {

// The texts, each once; a set's elements never move, so a pointer to one
// stays good. Points are made in the workers' and the window's threads.
struct Pool {
    std::mutex lock;
    std::unordered_set<std::string> texts;
};
Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: points may outlive static destruction order
    return *p;
}

const std::string& empty_text() {
    static const std::string e;
    return e;
}

}  // namespace

SharedText::SharedText(std::string_view text) {
    if (text.empty()) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    _text = &*p.texts.emplace(text).first;
}

const std::string& SharedText::str() const { return _text ? *_text : empty_text(); }

}  // namespace tamso
