#pragma once
// Precompiled header of the tests: the core library's heavy headers and GoogleTest.
#include "util/pch.hpp"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
