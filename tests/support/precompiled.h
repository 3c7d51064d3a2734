// Precompiled once and included first in every test object (see kv_tests in
// cmake/KestrovanTargets.cmake): GoogleTest and the standard headers most
// test files use. Parsing these was about a third of each test object's
// compile time. Only headers that never change with our code belong here,
// so editing the runtime never rebuilds the precompiled header.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
