// Captures what a renderer writes to standard output and standard error, for exact comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

struct Output {
    std::string out;
    std::string err;
};

// Both streams are flushed before they are read back, so nothing the
// renderer buffered is lost or left to leak into the next capture.
inline Output capture(const std::function<void()>& render) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    render();
    std::fflush(stdout);
    std::cerr.flush();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}
