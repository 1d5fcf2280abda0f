// Image objects: pixels in engine memory, mirrored into a power-of-two GL
// texture unless the device keeps a software screen.
#include <GLES2/gl2.h>

#include <cstdint>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/video.h"

// Creates images, copies their pixels into GL textures and frees both. A null video.fb selects the
// GL path; otherwise only the memory pixels exist. Creation makes the texture name and runs a full
// update, which allocates the storage on first use, and later updates resend changed rectangles.
// GL calls run under the GL lock, which also covers the cached gl_bound_texture.
static int next_pow2(int v) {
    int p = 1;
    while (p < v && p < (1 << 30)) p <<= 1;
    return p;
}

wm_image* wm_image_new(int xsize, int ysize, const void* src, int src_xsize, int src_ysize, int flags,
                       window_manager* wm) {
    int pixel_size = (flags & WM_IMAGE_RGBA) ? 4 : 1;
    // Negative sizes are refused before the casts, which would turn them into huge values. Two
    // positive ints times 4 still fit in 64 bits, so the product cannot wrap.
    if (xsize < 0 || ysize < 0 ||
        (uint64_t)xsize * (uint64_t)ysize * (uint64_t)pixel_size > (uint64_t)SIZE_MAX / 2) {
        slog_printf("wm_image_new(): bad image size %d x %d\n", xsize, ysize);
        return nullptr;
    }
    wm_image* img = (wm_image*)smem_alloc(sizeof(wm_image));
    if (!img) return nullptr;
    memset(img, 0, sizeof(*img));
    img->wm = wm;
    img->xsize = xsize;
    img->ysize = ysize;
    img->flags = flags;
    img->color = wm_get_color(255, 255, 255);
    img->opacity = 255;
    img->pixel_size = pixel_size;
    size_t bytes = (size_t)xsize * (size_t)ysize * (size_t)pixel_size;
    if (flags & WM_IMAGE_NO_COPY) {
        // The image borrows the caller's buffer, which must outlive it; wm_image_remove leaves it
        // alone.
        img->data = (void*)src;
    } else {
        img->data = smem_alloc(bytes);
        if (img->data) {
            // Clearing comes before the copy, so parts a smaller source does not cover stay zero.
            if (flags & WM_IMAGE_CLEAN) memset(img->data, 0, bytes);
            if (src) {
                if (src_xsize == xsize && src_ysize == ysize) {
                    memcpy(img->data, src, bytes);
                } else if (src_xsize > 0 && src_ysize > 0) {
                    // Differing sizes are cropped, not scaled: a 4 x 4 source into a 3 x 2 image
                    // copies 2 rows of 3 pixels, each side stepping by its own width.
                    int rows = src_ysize < ysize ? src_ysize : ysize;
                    int cols = src_xsize < xsize ? src_xsize : xsize;
                    for (int y = 0; y < rows; y++)
                        memcpy((uint8_t*)img->data + (size_t)y * xsize * pixel_size,
                               (const uint8_t*)src + (size_t)y * src_xsize * pixel_size,
                               (size_t)cols * pixel_size);
                }
            }
        }
    }
    if (wm && !wm->video.fb && img->data) {
        wm_gl_lock(wm);
        glGenTextures(1, &img->gl_texture_id);
        img->texture_xsize = 0;
        img->texture_ysize = 0;
        wm_gl_unlock(wm);
        // Called after the unlock, because the update takes the lock itself.
        wm_image_update(img);
    }
    return img;
}

void wm_image_update(wm_image* img) {
    // A zero size stands for the full extent, so this sends the whole image.
    wm_image_update_rect(img, 0, 0, 0, 0);
}

void wm_image_update_rect(wm_image* img, int x, int y, int xsize, int ysize) {
    if (!img || !img->data) return;
    window_manager* wm = img->wm;
    if (!wm || wm->video.fb) return;
    if (xsize == 0) xsize = img->xsize;
    if (ysize == 0) ysize = img->ysize;
    // Keep the rectangle inside the image: GL reads the source rows.
    if (x < 0) {
        // Moving the left edge to 0 shortens the width: x = -5 with width 20 leaves 15.
        xsize += x;
        x = 0;
    }
    if (y < 0) {
        ysize += y;
        y = 0;
    }
    if (x + xsize > img->xsize) xsize = img->xsize - x;
    if (y + ysize > img->ysize) ysize = img->ysize - y;
    if (xsize <= 0 || ysize <= 0) return;
    // OpenGL ES 2 has no core setting for the source row length, so several rows must lie back to
    // back in memory. Widening to full rows ensures that; a single row can stay partial.
    if (ysize > 1) {
        x = 0;
        xsize = img->xsize;
    }
    wm_gl_lock(wm);
    // Skips a redundant bind. The parameter and upload calls below act on the bound texture, so
    // the cache must match GL's real state.
    if (wm->video.gl_bound_texture != img->gl_texture_id) {
        glBindTexture(GL_TEXTURE_2D, img->gl_texture_id);
        wm->video.gl_bound_texture = img->gl_texture_id;
    }
    GLint filter = (img->flags & WM_IMAGE_LINEAR) ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    if (img->flags & WM_IMAGE_CLAMP_X) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    if (img->flags & WM_IMAGE_CLAMP_Y) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLenum format = img->pixel_size == 4 ? GL_RGBA : GL_ALPHA;
    // GL assumes rows padded to 4 bytes by default, which would skew a one-byte image whose width
    // is not a multiple of 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (img->texture_xsize == 0) {
        // The first upload covers the whole image, so these sizes fit later ones too: 100 x 60
        // gets a 128 x 64 texture.
        img->texture_xsize = next_pow2(xsize);
        img->texture_ysize = next_pow2(ysize);
        glTexImage2D(GL_TEXTURE_2D, 0, format, img->texture_xsize, img->texture_ysize, 0, format,
                     GL_UNSIGNED_BYTE, nullptr);
    }
    const uint8_t* p = (const uint8_t*)img->data + ((size_t)y * img->xsize + x) * img->pixel_size;
    // The pixels are a program's elements: frame() hands them over in order,
    // and a program thread that draws on the shown screen meanwhile races
    // with this copy by its own doing (a torn picture, memory stays sound),
    // as with a change's copy of element values.
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, xsize, ysize, format, GL_UNSIGNED_BYTE, p);
    wm_gl_unlock(wm);
}

wm_image* wm_image_remove(wm_image* img) {
    if (!img) return nullptr;
    window_manager* wm = img->wm;
    if (wm && !wm->video.fb && img->gl_texture_id) {
        wm_gl_lock(wm);
        glDeleteTextures(1, &img->gl_texture_id);
        // GL may hand out a deleted name again; a stale cache entry would then make the new
        // texture skip its bind.
        if (wm->video.gl_bound_texture == img->gl_texture_id) wm->video.gl_bound_texture = 0;
        wm_gl_unlock(wm);
    }
    if (!(img->flags & WM_IMAGE_NO_COPY)) smem_free(img->data);
    smem_free(img);
    // The null result lets a caller overwrite its pointer in the same statement.
    return nullptr;
}
