// A message of the program's own, kept apart from what fills it: a fixed
// English form with numbered slots ("could not reach the update server
// ({0})") and, for each slot, either another such message or a text that a
// server, a file or the system gave, kept exactly as it came. The headless
// layers and the logs write it in English; the window puts the forms in the
// operator's language and leaves the given texts alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tamso {

class FixedText {
public:
    // The program's own text; "{0}", "{1}", ... in `form` take the fills in
    // that order.
    explicit FixedText(std::string form, std::vector<FixedText> fills = {});
    // A text as a server, a file or the system gave it: never translated.
    static FixedText as_given(std::string text);

    // The text in English.
    std::string english() const;
    // The text with every form of the program's own passed through
    // `translate` (English form in, form in the operator's language out,
    // its slots kept); the given texts stay as they came.
    std::string rendered(const std::function<std::string(const std::string&)>& translate) const;

    // Every form of the program's own in this text, its own first.
    std::vector<std::string> forms() const;

private:
    FixedText() = default;
    std::string form_;
    std::vector<FixedText> fills_;
    bool given_ = false;
};

}  // namespace tamso
