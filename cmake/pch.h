// The standard and third-party headers that most sources include, compiled once per build as a
// precompiled header (cmake/syncagent.cmake). Marked as a system header so that these headers
// stay quiet as they do when a source includes them itself.
#pragma GCC system_header

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
