// The tests' precompiled header: the one of every target, and GoogleTest with GoogleMock.
#pragma once

#include "cmake/pch/product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
