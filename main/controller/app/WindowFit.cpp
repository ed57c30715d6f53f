#include "WindowFit.h"

#include <algorithm>
#include <cmath>

namespace vellisto {

namespace {

    // Keeps a frame on the screen the way a window manager would: a frame taller than the screen is
    // shortened, and one that sticks out at the top or bottom is moved back in.
    FitRect constrained(FitRect frame, const FitRect& screen)
    {
        frame.height = std::min(frame.height, screen.height);
        const double screenBottom = screen.y + screen.height;
        if (frame.y + frame.height > screenBottom)
            frame.y = screenBottom - frame.height;
        if (frame.y < screen.y)
            frame.y = screen.y;
        return frame;
    }

} // namespace

std::optional<FitRect> fittedFrame(const FitInput& input)
{
    if (input.liveResize)
        return std::nullopt;
    double height = std::ceil(input.contentHeight);
    if (!(height > input.minimumContentHeight))
        height = input.minimumContentHeight;
    const double wanted = height + input.frameExtraHeight;
    const double target = std::min(wanted, input.visibleScreen.height);
    if (std::abs(input.frame.height - target) < 1)
        return std::nullopt;
    FitRect frame = input.frame;
    frame.height = target; // the top edge stays, the bottom edge moves
    return constrained(frame, input.visibleScreen);
}

} // namespace vellisto
