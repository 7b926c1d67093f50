/*
 * Names an exception and builds its failure text, asking the program's own kinds first and sorting
 * the others by their standard base classes.
 */
#include "core/errors.hpp"

#include <new>
#include <typeinfo>

namespace tamso {

std::string error_type_name(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->type_name();
    // invalid_argument and out_of_range are logic_errors themselves, so they are tested before
    // that base; after it, both would come out as RuntimeError.
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
    if (dynamic_cast<const std::logic_error*>(&e)) return "RuntimeError";
    return "Exception";
}

std::string error_text(const std::exception& e) {
    return error_type_name(e) + ": " + e.what();
}

FixedText fixed_text_of(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->text();
    return FixedText::as_given(e.what());
}

}  // namespace tamso
