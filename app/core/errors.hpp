// Error kinds of the program. Every failure is an exception derived from
// std::runtime_error; each kind knows the name it shows in failure texts
// of the form "Type: message".
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/fixed_text.hpp"

namespace tamso {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // A message of the program's own with what fills it kept apart, so that
    // the window can show it in the operator's language; the message
    // (what()) is its English.
    explicit Error(const FixedText& text)
        : std::runtime_error(text.english()), text_(std::make_shared<const FixedText>(text)) {}
    virtual const char* type_name() const noexcept { return "RuntimeError"; }
    // The message as a fixed text: the one it was made with, else the
    // message itself as one form without slots.
    FixedText text() const { return text_ ? *text_ : FixedText(what()); }

private:
    std::shared_ptr<const FixedText> text_;  // shared: copying an error never throws
};

#define TAMSO_ERROR_KIND(Name, Base)                                           \
    class Name : public Base {                                                 \
    public:                                                                    \
        using Base::Base;                                                      \
        const char* type_name() const noexcept override { return #Name; }      \
    };

// Parameters that cannot be used.
TAMSO_ERROR_KIND(ValueError, Error)
// A typed field the operator has to fix.
TAMSO_ERROR_KIND(InputError, ValueError)
// A reply with too few fields (the instrument answered something unexpected).
TAMSO_ERROR_KIND(IndexError, Error)
// A silent instrument.
TAMSO_ERROR_KIND(TimeoutError, Error)
// A query that a stop from outside (Ctrl-C, a termination signal, the window
// closing) ended before its reply came: the run was stopped, not failed.
TAMSO_ERROR_KIND(QueryInterrupted, TimeoutError)
// An instrument-side error condition found in a reply.
TAMSO_ERROR_KIND(TamsoError, Error)
// The serial port failed: vanished, closed under a read, refused a write.
TAMSO_ERROR_KIND(PortError, Error)
// Errors of the headless layers, each with a message the operator can act on.
TAMSO_ERROR_KIND(ToolError, Error)
TAMSO_ERROR_KIND(UpdateError, Error)

#undef TAMSO_ERROR_KIND

// Refused or failed. `written` says whether the flash was touched: false
// means nothing changed, true that the operator must replug and retry.
class FlashError : public Error {
public:
    explicit FlashError(const std::string& message, bool written = false)
        : Error(message), written(written) {}
    explicit FlashError(const FixedText& message, bool written = false) : Error(message), written(written) {}
    const char* type_name() const noexcept override { return "FlashError"; }
    bool written;
};

// The name a failure text shows for any exception: our own kinds name
// themselves, the standard kinds get the names users of such tools expect.
std::string error_type_name(const std::exception& e);

// "Type: message" for any exception.
std::string error_text(const std::exception& e);

// The message of any exception as a fixed text: our own kinds give theirs,
// any other exception's message is a text given by the system.
FixedText fixed_text_of(const std::exception& e);

}  // namespace tamso
