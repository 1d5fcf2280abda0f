// 4 x 4 matrices stored column by column; every call multiplies on the right.
#include <cmath>
#include <cstring>

#include "wm/draw.h"

// Builds and combines transforms in place in a caller's array of 16 floats, where element (row, c)
// lies at m[c * 4 + row]. Rotation and projection make a whole matrix and multiply it in, while
// translation and scaling touch just the columns they change. Since the new factor goes on the
// right, the transform added last acts first on a column vector. The array needs valid content,
// such as the identity, before the other calls.
void matrix_identity(float* m) {
    if (!m) return;
    memset(m, 0, 16 * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// m = m x r, both column-major.
static void matrix_mul_right(float* m, const float* r) {
    // Each result column needs all four old columns of m, so the product is built aside.
    float t[16];
    for (int c = 0; c < 4; c++)
        for (int row = 0; row < 4; row++) {
            float s = 0;
            for (int k = 0; k < 4; k++) s += m[k * 4 + row] * r[c * 4 + k];
            t[c * 4 + row] = s;
        }
    memcpy(m, t, sizeof(t));
}

void matrix_rotate(float* m, float degrees, float x, float y, float z) {
    if (!m) return;
    float len = sqrtf(x * x + y * y + z * z);
    if (len == 0) return;  // no axis: nothing to turn about
    x /= len;
    y /= len;
    z /= len;
    // The formula needs the unit axis made above. With 90 degrees about (0, 0, 1), c is about 0
    // and s is 1, so the first column is (0, 1, 0, 0): x turns towards y.
    float a = degrees / 180.0f * (float)M_PI;
    float c = cosf(a), s = sinf(a), ic = 1.0f - c;
    float r[16] = {x * x * ic + c,
                   y * x * ic + z * s,
                   x * z * ic - y * s,
                   0,
                   x * y * ic - z * s,
                   y * y * ic + c,
                   y * z * ic + x * s,
                   0,
                   x * z * ic + y * s,
                   y * z * ic - x * s,
                   z * z * ic + c,
                   0,
                   0,
                   0,
                   0,
                   1};
    matrix_mul_right(m, r);
}

void matrix_translate(float* m, float x, float y, float z) {
    if (!m) return;
    // Only the last column changes, and each row reads its old value before writing it.
    for (int row = 0; row < 4; row++)
        m[12 + row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
}

void matrix_scale(float* m, float x, float y, float z) {
    if (!m) return;
    for (int row = 0; row < 4; row++) {
        m[row] *= x;
        m[4 + row] *= y;
        m[8 + row] *= z;
    }
}

void matrix_ortho(float* m, float left, float right, float bottom, float top, float z_near, float z_far) {
    if (!m) return;
    if (right == left || top == bottom || z_far == z_near) return;  // no volume: keep m
    float r[16] = {};
    // For left 0 and right 320, r[0] is 2/320 and r[12] is -1, so x = 0 lands on -1 and x = 320 on
    // 1.
    r[0] = 2.0f / (right - left);
    r[5] = 2.0f / (top - bottom);
    r[10] = -2.0f / (z_far - z_near);
    r[12] = -(right + left) / (right - left);
    r[13] = -(top + bottom) / (top - bottom);
    r[14] = -(z_far + z_near) / (z_far - z_near);
    r[15] = 1.0f;
    matrix_mul_right(m, r);
}
