#pragma once
// Reading the real screen back under Wine: a capture of a screen area by BitBlt from the screen's
// device context, the progress window's colours, and a lock that lets one test at a time show a
// window on the shared display.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace updater::testing {

struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline void PrintTo(const Rgb& c, std::ostream* out) {
    *out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}
inline bool closeTo(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// A copy of a screen area, taken with BitBlt from the screen's device context.
class ScreenCapture {
  public:
    ScreenCapture(int left, int top, int width, int height)
        : left_(left), top_(top), width_(width), height_(height),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        HDC screen = ::GetDC(nullptr);
        HDC memory = ::CreateCompatibleDC(screen);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ previous = ::SelectObject(memory, bitmap);
        ok_ = bitmap != nullptr &&
              ::BitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY) != 0;
        ::GdiFlush();
        if (ok_)
            std::memcpy(pixels_.data(), bits, pixels_.size() * sizeof(std::uint32_t));
        ::SelectObject(memory, previous);
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
        ::ReleaseDC(nullptr, screen);
    }

    bool ok() const { return ok_; }
    // The colour at (x, y) relative to the captured area.
    Rgb at(int x, int y) const {
        const std::uint32_t p =
            pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                    static_cast<std::size_t>(x)];
        return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                static_cast<int>(p & 0xFF)};
    }
    // Pixels of the area within `tolerance` of `colour`.
    int count(const RECT& area, Rgb colour, int tolerance) const {
        int found = 0;
        for (int y = area.top; y < area.bottom; ++y)
            for (int x = area.left; x < area.right; ++x)
                found += closeTo(at(x, y), colour, tolerance) ? 1 : 0;
        return found;
    }
    // The right-most column of the area with a pixel away from `colour`, or -1.
    int lastColumnDifferingFrom(const RECT& area, Rgb colour) const {
        int last = -1;
        for (int y = area.top; y < area.bottom; ++y)
            for (int x = area.left; x < area.right; ++x)
                if (!closeTo(at(x, y), colour, 12))
                    last = std::max(last, x);
        return last;
    }
    // A 24-bit BMP of the capture, for the documentation.
    bool save(const std::string& path) const {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return false;
        const std::uint32_t rowBytes = static_cast<std::uint32_t>((width_ * 3 + 3) & ~3);
        const std::uint32_t imageBytes = rowBytes * static_cast<std::uint32_t>(height_);
        BITMAPFILEHEADER fileHeader{};
        fileHeader.bfType = 0x4D42;
        fileHeader.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        fileHeader.bfSize = fileHeader.bfOffBits + imageBytes;
        BITMAPINFOHEADER infoHeader{};
        infoHeader.biSize = sizeof infoHeader;
        infoHeader.biWidth = width_;
        infoHeader.biHeight = height_; // bottom-up
        infoHeader.biPlanes = 1;
        infoHeader.biBitCount = 24;
        infoHeader.biCompression = BI_RGB;
        infoHeader.biSizeImage = imageBytes;
        std::fwrite(&fileHeader, sizeof fileHeader, 1, file);
        std::fwrite(&infoHeader, sizeof infoHeader, 1, file);
        std::vector<unsigned char> row(rowBytes, 0);
        for (int y = height_ - 1; y >= 0; --y) {
            for (int x = 0; x < width_; ++x) {
                const Rgb c = at(x, y);
                row[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>(c.b);
                row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>(c.g);
                row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>(c.r);
            }
            std::fwrite(row.data(), 1, row.size(), file);
        }
        return std::fclose(file) == 0;
    }

  private:
    int left_, top_, width_, height_;
    std::vector<std::uint32_t> pixels_;
    bool ok_ = false;
};

// The progress window's colours as the screen shows them (R, G, B).
namespace windowColours {
constexpr Rgb background{23, 23, 23};
constexpr Rgb accent{184, 137, 42};
constexpr Rgb frame{61, 53, 40};
constexpr Rgb track{56, 52, 46};
constexpr Rgb segment{218, 169, 69};
constexpr Rgb title{248, 245, 238};
constexpr Rgb subtitle{166, 157, 143};
constexpr Rgb status{177, 169, 156};

} // namespace windowColours

// Tests that show a window or move the mouse run one at a time across test processes (they share
// one display), held by a mutex of the shared Wine server. An abandoned mutex is taken too.
class ScreenLock {
  public:
    ScreenLock() : mutex_(::CreateMutexW(nullptr, FALSE, L"updater-progress-window-tests")) {
        if (mutex_ != nullptr)
            held_ = ::WaitForSingleObject(mutex_, 120000) != WAIT_TIMEOUT;
    }
    ~ScreenLock() {
        if (held_)
            ::ReleaseMutex(mutex_);
        if (mutex_ != nullptr)
            ::CloseHandle(mutex_);
    }
    ScreenLock(const ScreenLock&) = delete;
    ScreenLock& operator=(const ScreenLock&) = delete;
    bool held() const { return held_; }

  private:
    HANDLE mutex_;
    bool held_ = false;
};

} // namespace updater::testing
