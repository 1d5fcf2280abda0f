// Regions: the banded-rectangle operations against a pixel bitmap and
// against pixman on random inputs, their invariants, and the visible regions
// of random window trees against brute-force painting.
#include <random>
#include <vector>

#include "tests/wm/wm_test_env.h"

#ifdef KESTREL_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

using wmtest::Env;

// Drives the region code with seeded random input and judges the results by independent models.
// bitmap_of turns a region into counts per pixel while invariant_error judges the rectangle array
// itself, so a result must be right in both its pixels and its form. For window trees, Painter
// redraws the tree in child order, and its owner map is compared with the regions held by the
// windows. Those regions are read only after wm_regions_recalc, which has to follow the last
// change to the tree. The random tests print the seed on failure, so that one case can be run
// again alone.
constexpr int W = 48, H = 40;
// Bitmaps cover the screen and a margin of M around it, where random
// rectangles may reach.
constexpr int M = 4, BW = W + 2 * M, BH = H + 2 * M;
using Bitmap = std::vector<uint8_t>;

// Counts how many rectangles cover each pixel instead of setting a flag, so overlapping rectangles
// show up as 2 where the tests expect 1. There is no bounds check: coordinates must stay within M
// of the screen.
Bitmap bitmap_of(const wm_region* r) {
    Bitmap b(BW * BH, 0);
    for (int i = 0; i < r->count; i++) {
        const wm_rect& q = r->rects[i];
        // x2 and y2 are exclusive. Adding M shifts the margin into the array: pixel (-2, -2) lands
        // at 2 * 56 + 2 = 114.
        for (int y = q.y1; y < q.y2; y++)
            for (int x = q.x1; x < q.x2; x++) b[(y + M) * BW + x + M]++;
    }
    return b;
}

// The banded invariants; returns an explanation of the first breach.
std::string invariant_error(const wm_region* r) {
    // An empty region has one accepted form, kind 1 and all-zero extents, so stale extents left by
    // an earlier result count as a breach.
    if (r->count == 0) {
        if (r->kind != 1) return "empty region with kind " + std::to_string(r->kind);
        if (r->extents.x1 || r->extents.y1 || r->extents.x2 || r->extents.y2)
            return "empty region with extents";
        return "";
    }
    if (r->count > r->capacity) return "count above capacity";
    // The exact bounding box is rebuilt from the rectangles. y1 is not updated in the loop because
    // the band order checked below puts the smallest y1 first.
    wm_rect e = r->rects[0];
    for (int i = 0; i < r->count; i++) {
        const wm_rect& q = r->rects[i];
        if (q.x1 >= q.x2 || q.y1 >= q.y2) return "empty rectangle " + std::to_string(i);
        if (q.x1 < e.x1) e.x1 = q.x1;
        if (q.x2 > e.x2) e.x2 = q.x2;
        if (q.y2 > e.y2) e.y2 = q.y2;
        if (i == 0) continue;
        const wm_rect& p = r->rects[i - 1];
        // An equal y1 means the same band as the previous rectangle, so both must also end at the
        // same y2.
        if (q.y1 == p.y1) {
            if (q.y2 != p.y2) return "band with two heights at " + std::to_string(i);
            // Because x2 is exclusive, x1 == p.x2 means the two touch and should have been one
            // rectangle. The same test rejects rectangles that are not sorted by x.
            if (q.x1 <= p.x2) return "rectangles touch or overlap in a band at " + std::to_string(i);
        } else {
            // Equality is allowed here: a band may begin where the last one ends, provided their
            // spans differ, which the second pass checks.
            if (q.y1 < p.y2) return "bands overlap at " + std::to_string(i);
        }
    }
    if (e.x1 != r->extents.x1 || e.y1 != r->extents.y1 || e.x2 != r->extents.x2 || e.y2 != r->extents.y2)
        return "extents not exact";
    // Touching bands with the same x spans must have been merged.
    int start = 0;
    // Walks band by band: [start, end) is one band and [end, next_end) the one below it. This
    // relies on the first loop having proved the order and the common heights.
    while (start < r->count) {
        int end = start;
        while (end < r->count && r->rects[end].y1 == r->rects[start].y1) end++;
        if (end < r->count && r->rects[end].y1 == r->rects[start].y2) {
            int next_end = end;
            while (next_end < r->count && r->rects[next_end].y1 == r->rects[end].y1) next_end++;
            // Bands with different numbers of rectangles cannot have the same spans, and equal
            // numbers make the pairwise comparison below stay in range.
            if (next_end - end == end - start) {
                bool same = true;
                for (int k = 0; k < end - start; k++)
                    same = same && r->rects[start + k].x1 == r->rects[end + k].x1 &&
                           r->rects[start + k].x2 == r->rects[end + k].x2;
                if (same) return "unmerged bands at " + std::to_string(end);
            }
        }
        // Moves on by one band only, so that the lower band of this pair is next compared with its
        // own successor.
        start = end;
    }
    return "";
}

// A random region: the union of a few random rectangles.
wm_region* random_region(std::mt19937& rng, int max_rects) {
    // Corners reach 2 pixels past the screen, inside the margin of bitmap_of. They may come in
    // either order or coincide, so swapped and empty rectangles are part of the input.
    std::uniform_int_distribution<int> n(0, max_rects), xs(-2, W + 2), ys(-2, H + 2);
    wm_region* r = wm_region_new();
    int k = n(rng);
    for (int i = 0; i < k; i++) {
        wm_region* q = wm_region_new_rect(xs(rng), ys(rng), xs(rng), ys(rng));
        // The union is done in place, with r as both source and destination, and r must stay valid
        // after q is removed.
        wm_region_union(r, r, q);
        wm_region_remove(q);
    }
    return r;
}

// Adds nothing to Env but the suite's name. Tests that build windows must call start first; those
// that handle only regions do without it.
class Regions : public Env {};

TEST_F(Regions, OperationsMatchPixelsForManySeeds) {
    for (uint32_t seed = 1; seed <= 400; seed++) {
        std::mt19937 rng(seed);
        wm_region* a = random_region(rng, 6);
        wm_region* b = random_region(rng, 6);
        Bitmap ba = bitmap_of(a), bb = bitmap_of(b);
        ASSERT_EQ(invariant_error(a), "") << "seed " << seed;
        wm_region* u = wm_region_new();
        wm_region* s = wm_region_new();
        wm_region_union(u, a, b);
        wm_region_subtract(s, a, b);
        Bitmap bu = bitmap_of(u), bs = bitmap_of(s);
        ASSERT_EQ(invariant_error(u), "") << "seed " << seed;
        ASSERT_EQ(invariant_error(s), "") << "seed " << seed;
        for (int i = 0; i < BW * BH; i++) {
            // The expected value is exactly 1, not merely nonzero, so a union that covers a pixel
            // twice fails even though its shape is right.
            ASSERT_EQ(bu[i], (ba[i] || bb[i]) ? 1 : 0) << "union, seed " << seed << " pixel " << i;
            ASSERT_EQ(bs[i], (ba[i] && !bb[i]) ? 1 : 0) << "subtract, seed " << seed << " pixel " << i;
        }
        // Point test agrees with the pixels.
        for (int y = -M; y < H + M; y++)
            for (int x = -M; x < W + M; x++)
                ASSERT_EQ(wm_region_contains(u, x, y), bu[(y + M) * BW + x + M]) << "seed " << seed;
        // In-place forms: dest is one of the sources.
        wm_region_union(a, a, b);
        ASSERT_EQ(bitmap_of(a), bu) << "seed " << seed;
        // a already holds the union here, yet the result must equal s: (a + b) - b leaves the same
        // pixels as a - b.
        wm_region_subtract(a, a, b);
        ASSERT_EQ(bitmap_of(a), bitmap_of(s)) << "seed " << seed;
        for (wm_region* r : {a, b, u, s}) wm_region_remove(r);
    }
}

TEST_F(Regions, EdgeCases) {
    // x1 equals x2, so the width is zero and the height of 45 does not matter.
    wm_region* e = wm_region_new_rect(5, 5, 5, 50);
    EXPECT_EQ(e->count, 0);
    EXPECT_EQ(e->kind, 1);
    wm_region* r = wm_region_new_rect(10, 20, 30, 40);
    // The kind follows the number of rectangles: 1 for none, 2 for one, and 3 for several, as the
    // cut below shows.
    EXPECT_EQ(r->kind, 2);
    EXPECT_EQ(wm_region_contains(r, 10, 20), 1);
    EXPECT_EQ(wm_region_contains(r, 30, 25), 0);  // x2 is outside
    EXPECT_EQ(wm_region_contains(r, 29, 39), 1);
    EXPECT_EQ(wm_region_contains(r, 29, 40), 0);
    // Corners in either order make the same rectangle.
    wm_region* rr = wm_region_new_rect(30, 40, 10, 20);
    EXPECT_EQ(rr->extents.x1, 10);
    EXPECT_EQ(rr->extents.y2, 40);

    wm_region* d = wm_region_new();
    wm_region_union(d, r, r);  // a region with itself: a copy
    EXPECT_EQ(d->count, 1);
    EXPECT_EQ(d->rects[0].x1, 10);
    wm_region_subtract(d, r, r);
    EXPECT_EQ(d->count, 0);
    EXPECT_EQ(d->kind, 1);
    EXPECT_EQ(d->extents.x2, 0);

    // Cutting a hole leaves up to four rectangles in three bands.
    wm_region* hole = wm_region_new_rect(15, 25, 20, 30);
    wm_region_subtract(d, r, hole);
    // The bands are y 20 to 25 with x 10 to 30, y 25 to 30 with x 10 to 15 and 20 to 30, and y 30
    // to 40 with x 10 to 30. The outer two have equal spans but do not touch, so they stay
    // separate.
    EXPECT_EQ(d->count, 4);
    EXPECT_EQ(d->kind, 3);
    EXPECT_EQ(invariant_error(d), "");
    EXPECT_EQ(wm_region_contains(d, 17, 27), 0);
    EXPECT_EQ(wm_region_contains(d, 14, 27), 1);

    // Copy onto itself does nothing; copy grows the array.
    EXPECT_EQ(wm_region_copy(d, d), 0);
    EXPECT_EQ(d->count, 4);
    wm_region* c = wm_region_new();
    wm_region_copy(c, d);
    EXPECT_EQ(c->count, 4);
    EXPECT_GE(c->capacity, 4);
    EXPECT_EQ(c->kind, 3);

    // Null arguments are ignored.
    EXPECT_EQ(wm_region_contains(nullptr, 0, 0), 0);
    wm_region_remove(nullptr);
    EXPECT_EQ(wm_region_union(nullptr, r, r), -1);
    for (wm_region* x : {e, r, rr, d, hole, c}) wm_region_remove(x);
}

#ifdef KESTREL_HAVE_PIXMAN
std::vector<wm_rect> pixman_rects(pixman_region32_t* p) {
    int n = 0;
    // The boxes belong to the pixman region, so they are copied out before it is changed or
    // finished.
    pixman_box32_t* boxes = pixman_region32_rectangles(p, &n);
    std::vector<wm_rect> v;
    for (int i = 0; i < n; i++) v.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    return v;
}

std::vector<wm_rect> our_rects(const wm_region* r) {
    return std::vector<wm_rect>(r->rects, r->rects + r->count);
}

// Compares by position, so the same area cut or ordered differently counts as a mismatch.
bool same_rects(const std::vector<wm_rect>& a, const std::vector<wm_rect>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 || a[i].x2 != b[i].x2 || a[i].y2 != b[i].y2)
            return false;
    return true;
}

// Both sides built from the same rectangles; results compared rectangle by
// rectangle, since both keep the same canonical banded form.
TEST_F(Regions, OperationsMatchPixmanExactly) {
    for (uint32_t seed = 1; seed <= 1000; seed++) {
        std::mt19937 rng(seed);
        // No bitmap is involved, so coordinates may range far beyond the screen size used
        // elsewhere.
        std::uniform_int_distribution<int> n(0, 8), xs(-50, 200);
        wm_region* ours[2];
        pixman_region32_t theirs[2];
        for (int k = 0; k < 2; k++) {
            ours[k] = wm_region_new();
            pixman_region32_init(&theirs[k]);
            int cnt = n(rng);
            for (int i = 0; i < cnt; i++) {
                int x1 = xs(rng), y1 = xs(rng), x2 = xs(rng), y2 = xs(rng);
                // pixman takes a width and height as unsigned values. With x1 = 120 and x2 = 30,
                // an unsorted pair would turn -90 into a huge width.
                if (x1 > x2) std::swap(x1, x2);
                if (y1 > y2) std::swap(y1, y2);
                wm_region* q = wm_region_new_rect(x1, y1, x2, y2);
                wm_region_union(ours[k], ours[k], q);
                wm_region_remove(q);
                // Only pixman is spared the empty rectangles; our side has received them in the
                // union above and must come out unchanged.
                if (x1 < x2 && y1 < y2) {
                    pixman_region32_t pq;
                    pixman_region32_init_rect(&pq, x1, y1, (unsigned)(x2 - x1), (unsigned)(y2 - y1));
                    pixman_region32_union(&theirs[k], &theirs[k], &pq);
                    pixman_region32_fini(&pq);
                }
            }
            // Checking the inputs first means that a later mismatch comes from the operation under
            // test and not from building its operands.
            ASSERT_TRUE(same_rects(our_rects(ours[k]), pixman_rects(&theirs[k]))) << "build, seed " << seed;
        }
        // r and p are reused as destinations for all three operations, so each result must replace
        // the previous one completely.
        wm_region* r = wm_region_new();
        pixman_region32_t p;
        pixman_region32_init(&p);

        wm_region_union(r, ours[0], ours[1]);
        pixman_region32_union(&p, &theirs[0], &theirs[1]);
        ASSERT_TRUE(same_rects(our_rects(r), pixman_rects(&p))) << "union, seed " << seed;

        wm_region_subtract(r, ours[0], ours[1]);
        pixman_region32_subtract(&p, &theirs[0], &theirs[1]);
        ASSERT_TRUE(same_rects(our_rects(r), pixman_rects(&p))) << "subtract, seed " << seed;

        // Intersection as a - (a - b).
        wm_region* t = wm_region_new();
        wm_region_subtract(t, ours[0], ours[1]);
        // With a spanning 0 to 10 and b 5 to 15, a - b is 0 to 5, and taking that from a leaves
        // the common part, 5 to 10.
        wm_region_subtract(r, ours[0], t);
        pixman_region32_intersect(&p, &theirs[0], &theirs[1]);
        ASSERT_TRUE(same_rects(our_rects(r), pixman_rects(&p))) << "intersect, seed " << seed;
        pixman_box32_t* pe = pixman_region32_extents(&p);
        // Extents are compared only for results that have rectangles; for empty ones the rectangle
        // comparison has to do.
        if (r->count) {
            EXPECT_EQ(r->extents.x1, pe->x1);
            EXPECT_EQ(r->extents.y2, pe->y2);
        }

        wm_region_remove(t);
        wm_region_remove(r);
        pixman_region32_fini(&p);
        for (int k = 0; k < 2; k++) {
            wm_region_remove(ours[k]);
            pixman_region32_fini(&theirs[k]);
        }
    }
}
#endif

// Visible regions of random trees against painting the windows in drawing
// order: each window's region must be exactly the pixels it painted last.
struct Painter {
    // One slot per screen pixel, holding the last window painted there, or null where none was.
    std::vector<wm_window*> owner;
    int sw, sh;
    // px and py are the parent's origin on the screen; cx1 to cy2 is the area its ancestors leave
    // visible. Children are painted after their parent and in array order, so later siblings lie
    // on top.
    void paint(wm_window* w, int px, int py, int cx1, int cy1, int cx2, int cy2) {
        // Returning here skips the whole subtree, so a visible child of an invisible window paints
        // nothing.
        if (!w->visible) return;
        int x1 = px + w->x, y1 = py + w->y, x2 = x1 + w->xsize, y2 = y1 + w->ysize;
        x1 = std::max(x1, cx1);
        y1 = std::max(y1, cy1);
        x2 = std::min(x2, cx2);
        y2 = std::min(y2, cy2);
        for (int y = y1; y < y2; y++)
            for (int x = x1; x < x2; x++) owner[y * sw + x] = w;
        if (x1 > x2 || y1 > y2) return;
        // Children are placed from the window's unclipped origin. For a window at x = -5, a child
        // at 8 belongs at 3; starting from the clipped edge 0 would put it at 8.
        for (int i = 0; i < w->children_count; i++)
            paint(w->children[i], px + w->x, py + w->y, x1, y1, x2, y2);
    }
};

void collect(wm_window* w, std::vector<wm_window*>& all) {
    all.push_back(w);
    for (int i = 0; i < w->children_count; i++) collect(w->children[i], all);
}

TEST_F(Regions, VisibleRegionsMatchPaintingForManySeeds) {
    ASSERT_EQ(start(W, H), 0);
    for (uint32_t seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        // The ranges let windows stick out of the screen and their parents on all sides, and
        // include sizes of zero.
        std::uniform_int_distribution<int> pos(-10, 40), size(0, 30), pick(0, 99);
        wm_window* root = wm_window_new("root", 0, 0, W, H, 0, nullptr, wm_null_handler, wm);
        std::vector<wm_window*> all = {root};
        int n = 3 + pick(rng) % 12;
        for (int i = 0; i < n; i++) {
            // The parent is any window made so far, which gives deep chains as well as wide groups
            // of siblings.
            wm_window* parent = all[(size_t)pick(rng) % all.size()];
            wm_window* w =
                wm_window_new("w", pos(rng), pos(rng), size(rng), size(rng), 0, parent, wm_null_handler, wm);
            // Windows are hidden in two ways: by this flag before the root is shown, and by
            // wm_window_hide afterwards.
            if (pick(rng) < 15) w->flags |= WIN_FLAG_HIDDEN;
            all.push_back(w);
        }
        wm_window_show(root);
        for (wm_window* w : all)
            if (w != root && pick(rng) < 10) wm_window_hide(w);
        wm_regions_recalc(wm);

        Painter p{std::vector<wm_window*>(W * H, nullptr), W, H};
        p.paint(root, 0, 0, 0, 0, W, H);
        for (wm_window* w : all) {
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // A window without a region needs no special case, since wm_region_contains
                    // gives 0 for null.
                    bool in = wm_region_contains(w->reg, x, y);
                    ASSERT_EQ(in, p.owner[y * W + x] == w)
                        << "seed " << seed << " window " << w->id << " at " << x << "," << y;
                }
            if (w->reg) {
                ASSERT_EQ(invariant_error(w->reg), "") << "seed " << seed;
            }
            if (!w->visible) {
                EXPECT_TRUE(!w->reg || w->reg->count == 0);
            }
        }
        // The pointer lookup finds the owner.
        for (int y = 0; y < H; y += 2)
            for (int x = 0; x < W; x += 2) {
                // The lookup takes no coordinates: it reads the pointer position from wm, which
                // must be set before each call.
                wm->windows.pointer_x = x;
                wm->windows.pointer_y = y;
                wm_window* hit = nullptr;
                int found = wm_window_at_point(root, &hit, wm);
                // A failed lookup is compared as null, the value the painter leaves on pixels
                // without an owner.
                ASSERT_EQ(found ? hit : nullptr, p.owner[y * W + x]) << "seed " << seed;
            }
        wm_window_remove(root, wm);
    }
}

TEST_F(Regions, TreeCases) {
    ASSERT_EQ(start(W, H), 0);
    wm_window* root = wm_window_new("root", 0, 0, W, H, 0, nullptr, wm_null_handler, wm);
    // A child sticking out of its parent is clipped to it.
    wm_window* p = wm_window_new("p", 10, 10, 10, 10, 0, root, wm_null_handler, wm);
    // On the screen c starts at 10 + 5 = 15 and would reach 35, but p ends at 10 + 10 = 20, so the
    // extents stop there.
    wm_window* c = wm_window_new("c", 5, 5, 20, 20, 0, p, wm_null_handler, wm);
    wm_window* zero = wm_window_new("zero", 1, 1, 0, 5, 0, root, wm_null_handler, wm);
    wm_window_show(root);
    wm_regions_recalc(wm);
    EXPECT_EQ(c->screen_x, 15);
    EXPECT_EQ(c->reg->extents.x2, 20);
    EXPECT_EQ(c->reg->extents.y2, 20);
    // A window of zero width still has a region object after the recalculation, only with no
    // rectangles in it.
    EXPECT_EQ(zero->reg->count, 0);
    // A parent fully covered by its child has an empty region.
    wm_window* full = wm_window_new("full", 0, 0, 10, 10, 0, p, wm_null_handler, wm);
    // full was created after the root was shown, so it is shown by its own call.
    wm_window_show(full);
    wm_window_remove(c, wm);
    wm_regions_recalc(wm);
    EXPECT_EQ(p->reg->count, 0);
    EXPECT_EQ(full->reg->count, 1);

    // On-top children A and B adjacent, then C: one recalculation gives B, C, A.
    wm_window_remove(p, wm);
    wm_window_remove(zero, wm);
    wm_window* a = wm_window_new("A", 0, 0, 5, 5, 0, root, wm_null_handler, wm);
    wm_window* b = wm_window_new("B", 0, 0, 5, 5, 0, root, wm_null_handler, wm);
    wm_window* cc = wm_window_new("C", 0, 0, 5, 5, 0, root, wm_null_handler, wm);
    // The flags are set directly, and the order is checked only after the next recalculation.
    a->flags |= WIN_FLAG_ON_TOP;
    b->flags |= WIN_FLAG_ON_TOP;
    wm_regions_recalc(wm);
    ASSERT_EQ(root->children_count, 3);
    // Only A has moved behind C, although B carries the flag too. The test pins this exact order,
    // so a change in how the children are rearranged shows up here.
    EXPECT_EQ(root->children[0], b);
    EXPECT_EQ(root->children[1], cc);
    EXPECT_EQ(root->children[2], a);
}

}  // namespace
