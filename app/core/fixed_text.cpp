/*
 * Renders a tree of messages from the leaves up: each fill becomes text first, then goes into the
 * slots of its parent's form. Given texts end the recursion unchanged, and English is the same
 * walk with no translator.
 */
#include "core/fixed_text.hpp"

#include <cctype>

namespace tamso {

FixedText::FixedText(std::string form, std::vector<FixedText> fills)
    : form_(std::move(form)), fills_(std::move(fills)) {}

FixedText FixedText::as_given(std::string text) {
    FixedText t;
    t.form_ = std::move(text);
    t.given_ = true;
    return t;
}

namespace {

// `form` with each slot "{k}" replaced by fill k, in one pass, so that a
// fill that itself holds "{1}" is never filled again. A slot without a fill
// stays as written.
std::string fill_slots(const std::string& form, const std::vector<std::string>& fills) {
    std::string out;
    out.reserve(form.size());
    for (std::size_t i = 0; i < form.size();) {
        if (form[i] == '{') {
            std::size_t j = i + 1;
            while (j < form.size() && std::isdigit(static_cast<unsigned char>(form[j]))) ++j;
            // At most three digits count as a slot, which keeps stoul in range: "{12}" has j - i =
            // 3 and asks for fill 12, while "{1234}" has 5 and stays literal.
            if (j > i + 1 && j < form.size() && form[j] == '}' && j - i <= 4) {
                const std::size_t k = std::stoul(form.substr(i + 1, j - i - 1));
                if (k < fills.size()) {
                    out += fills[k];
                    i = j + 1;
                    continue;
                }
            }
        }
        // Only one character is copied, so in "{{0}" the second brace still opens a slot.
        out += form[i++];
    }
    return out;
}

}  // namespace

std::string FixedText::rendered(const std::function<std::string(const std::string&)>& translate) const {
    if (given_) return form_;
    std::vector<std::string> parts;
    parts.reserve(fills_.size());
    for (const FixedText& f : fills_) parts.push_back(f.rendered(translate));
    // The form is translated before filling, so translate sees the slots and not their contents.
    return fill_slots(translate ? translate(form_) : form_, parts);
}

std::string FixedText::english() const { return rendered({}); }

std::vector<std::string> FixedText::forms() const {
    std::vector<std::string> out;
    if (given_) return out;
    out.push_back(form_);
    for (const FixedText& f : fills_) {
        // Depth first, with repeated forms kept.
        auto more = f.forms();
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

}  // namespace tamso
