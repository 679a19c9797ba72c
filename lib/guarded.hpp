// A library call's work with the errors that would end the program's run
// turned into results.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "io/fatal.hpp"
#include "vel/vel.hpp"

namespace vel::lib {

inline Result failure(int error, std::string message) {
    Result r;
    r.status = Status::failed;
    r.error = error;
    r.message = std::move(message);
    return r;
}

// Runs work (which returns a Result); a fatal error, a failed allocation or
// any other exception becomes the status failed with its code and message.
template <class Work>
Result guarded(Work&& work) noexcept {
    try {
        return std::forward<Work>(work)();
    } catch (const FatalError& e) {
        return failure(e.code, e.name.empty() ? std::string(e.what()) : std::string(e.what()) + ": " + e.name);
    } catch (const std::bad_alloc&) {
        return failure(ERR_NO_MEMORY, error_message(ERR_NO_MEMORY));
    } catch (const std::exception& e) {
        return failure(ERR_INTERNAL, e.what());
    } catch (...) {
        return failure(ERR_INTERNAL, error_message(ERR_INTERNAL));
    }
}

}  // namespace vel::lib
