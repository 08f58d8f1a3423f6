#pragma once
// The status texts the update sequence hands to its progress callback, in the order a run can
// produce them. The progress window starts out showing the first, so its first paint already
// says what the run does first.

#include <string_view>

namespace updater {

// Escaped so the bytes never depend on how the source file is read.
// 正在关闭旧版本…
inline constexpr std::string_view closingText = "\u6b63\u5728\u5173\u95ed\u65e7\u7248\u672c\u2026";
// 正在更新文件…
inline constexpr std::string_view updatingText = "\u6b63\u5728\u66f4\u65b0\u6587\u4ef6\u2026";
// 正在启动新版本…
inline constexpr std::string_view startingText = "\u6b63\u5728\u542f\u52a8\u65b0\u7248\u672c\u2026";
// 更新未完成，正在恢复旧版本…
inline constexpr std::string_view rollbackText =
    "\u66f4\u65b0\u672a\u5b8c\u6210\uff0c\u6b63\u5728\u6062\u590d\u65e7\u7248\u672c\u2026";

// What the system shows a user who shuts down or signs out while the installation is swapped.
// 正在更新，请稍后再关机
inline constexpr std::string_view sessionEndText =
    "\u6b63\u5728\u66f4\u65b0\uff0c\u8bf7\u7a0d\u540e\u518d\u5173\u673a";

} // namespace updater
