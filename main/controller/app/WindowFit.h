#pragma once

#include <optional>

namespace vellisto {

// A rectangle in screen coordinates, y growing downwards (Qt's convention).
struct FitRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const FitRect&) const = default;
};

// What the window knows when its content asks for a height.
struct FitInput {
    double contentHeight = 0; // what the content needs, in points
    double minimumContentHeight = 0;
    FitRect frame; // the window's frame, decorations included
    double frameExtraHeight = 0; // frame height minus content height (title bar, borders)
    FitRect visibleScreen; // the screen's area not taken by panels
    bool liveResize = false; // the user is dragging the window's edge
};

// The frame the window should take so its content gets `contentHeight`, or none when it stays as
// it is. The content height is rounded up to whole points and kept at least at the minimum; the
// frame keeps its left edge, top edge and width, is never taller than the visible screen, and is
// then moved back onto the screen. Changes under one point are ignored, and nothing changes while
// the user resizes the window.
std::optional<FitRect> fittedFrame(const FitInput& input);

} // namespace vellisto
