#pragma once
// The operator's text of an ejection refused.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace veldan::testing {

// The message of the EjectError that `action` raises; fails the test when it raises none.
template <typename Action>
std::string eject_refusal(Action&& action) {
    try {
        action();
    } catch (const core::EjectError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no EjectError";
    return {};
}

}  // namespace veldan::testing
