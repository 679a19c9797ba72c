// A library call's work with the errors that would end the program's run
// turned into results.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "io/fatal.hpp"
#include "vel/vel.hpp"

namespace vel::lib {

inline Result failure(std::size_t length, int error, std::string message) {
    Result r;
    r.unpacked_length = r.packed_length = length;
    r.status = Status::failed;
    r.error = error;
    r.message = std::move(message);
    return r;
}

// Runs work (which returns a Result) on a buffer of the length; a fatal
// error, a failed allocation or any other exception becomes the status
// failed with its code and message.
template <class Work>
Result guarded(std::size_t length, Work&& work) noexcept {
    try {
        return std::forward<Work>(work)();
    } catch (const FatalError& e) {
        return failure(length, e.code, e.name.empty() ? std::string(e.what()) : std::string(e.what()) + ": " + e.name);
    } catch (const std::bad_alloc&) {
        return failure(length, ERR_NO_MEMORY, error_message(ERR_NO_MEMORY));
    } catch (const std::exception& e) {
        return failure(length, ERR_INTERNAL, e.what());
    } catch (...) {
        return failure(length, ERR_INTERNAL, error_message(ERR_INTERNAL));
    }
}

}  // namespace vel::lib
