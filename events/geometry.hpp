// The plane's few tests the reader and the engine share: the side of a
// point, and whether two segments meet. Internal to events/.
#pragma once

#include <algorithm>

#include "events.hpp"

namespace pexor::events::geometry {

// > 0: `p` is on the left of o -> a (y up), < 0 on the right, 0 on the line.
inline double cross(Point o, Point a, Point p) { return (a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x); }

inline int sign(double v) { return (v > 0) - (v < 0); }

// Whether `p`, known to be on the line through a and b, is within ab.
inline bool within(Point a, Point b, Point p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

// Whether segments ab and cd share a point, end points included.
inline bool segments_meet(Point a, Point b, Point c, Point d) {
    const int d1 = sign(cross(c, d, a)), d2 = sign(cross(c, d, b));
    const int d3 = sign(cross(a, b, c)), d4 = sign(cross(a, b, d));
    if (d1 * d2 < 0 && d3 * d4 < 0)
        return true;
    return (d1 == 0 && within(c, d, a)) || (d2 == 0 && within(c, d, b)) || (d3 == 0 && within(a, b, c)) ||
           (d4 == 0 && within(a, b, d));
}

}  // namespace pexor::events::geometry
