// Box blur along the vertical axis of a sheared copy in0, from its
// reduction strip in1 as in program 14, with the shear's wrap: stepping over
// the bottom or top edge moves the column by the slope bk2.x. Edge rows are
// sampled at their centres with weight f; in clamped mode the rows cut off
// beyond the image weigh on the end rows, or are left out when bk2.y is 0
// (another pass, bk0.z = +1 or -1 image heights away, sums them).
// bk0 = (A / H, 2A + 1, d, f); bk1 = (H when both axes tile, else -H; 1 / H;
// L; 1 / (2e + 1)); bk2 = (slope, 0 or 1, output bias).
KV_BLOCK
{
    vec4 in0m;
    vec4 bk0;
    vec4 bk1;
    vec3 bk2;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

vec4 tap(vec2 p)
{
    return imageSelect(texture(in0, p), in0m);
}

// log2 of the largest power of two dividing n; 31 for n = 0.
float trailingZeros(float n)
{
    int i = int(n);
    return i == 0 ? 31.0 : floor(log2(float(i & -i)) + 0.5);
}

void main()
{
    float H = abs(bk1.x);
    float texel = bk1.y;
    float f = bk0.w;
    bool wrap = bk1.x > 0.0;
    float s0 = kvUv.y + bk0.z - bk0.x;
    float k = floor(s0);
    float p = floor((s0 - k) * H);
    float column = kvUv.x + bk2.x * k;

    float q = wrap ? 0.0 : -k;
    float cutLow = max(0.0, q * H - p);
    float n = bk0.y - cutLow;
    float start = q >= 1.0 ? 0.0 : p;
    float cutHigh = wrap ? 0.0 : max(0.0, start + n - H);
    float whole = k <= 0.0 ? max(0.0, n - cutHigh) : 0.0;

    float y0 = (start - 0.5) * texel;
    float w1 = f * min(1.0, bk2.y + (y0 >= 0.0 ? 1.0 : 0.0)) + cutLow * bk2.y;
    vec4 sum = w1 * tap(vec2(column + bk2.x * floor(y0), !wrap && y0 < 0.0 ? 0.5 * texel : fract(y0)));

    float cur = start;
    float rem = whole;
    if (whole >= 1.0 && mod(start, 2.0) == 1.0) {
        sum += tap(vec2(column, (start + 0.5) * texel));
        cur = start + 1.0;
        rem = whole - 1.0;
    }

    float level = min(min(floor(log2(rem + 0.5)), bk1.z), trailingZeros(cur));
    // At most two blocks per level: the loop bound only guards the driver.
    for (int i = 0; i < 64 && level >= 1.0; ++i) {
        if (cur >= H) {
            cur -= H;
            column += bk2.x;
        }
        float y = 1.0 + (cur * texel - 2.0) / exp2(level);
        y = y - mod(y, texel) + 0.5 * texel;
        sum += exp2(level) * texture(in1, vec2(column, y));
        cur += exp2(level);
        rem -= exp2(level);
        level = min(min(floor(log2(rem + 0.5)), bk1.z), trailingZeros(cur));
    }

    float w = floor(rem + 0.5);
    float yl = (cur + 0.5) * texel;
    if (w == 1.0) {
        if (yl >= 1.0) {
            yl -= 1.0;
            column += bk2.x;
        }
        sum += tap(vec2(column, yl));
    }

    float y2 = yl + w * texel;
    float wr = floor(y2);
    float w2 = f * clamp(bk2.y + 1.0 - wr, 0.0, 1.0) + cutHigh * bk2.y;
    sum += w2 * tap(vec2(column + wr * bk2.x, !wrap && wr >= 1.0 ? 1.0 - 0.5 * texel : fract(y2)));
    kvColour = sum * bk1.w + vec4(bk2.z);
}
