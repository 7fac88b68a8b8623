// The precompiled header of the tests: the libraries' one and GoogleTest with GoogleMock.
#pragma GCC system_header

#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
