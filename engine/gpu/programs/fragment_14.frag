// Box blur of any radius along the destination's vertical axis from a
// reduction strip in1 (level i, a 2:i reduction, in the rows from
// H - H / 2^(i-1) to H - H / 2^i) and two edge samples of the image form of
// in0 read through in0tr. The window of 2A + 1 whole rows starting A rows
// above the pixel is summed from power-of-two blocks of the strip; the edge
// samples carry the fractional rows f at both ends (sampled f / (f + 1) of
// a row out, so that linear filtering gives the end row weight 1), and in
// clamped mode the rows cut off beyond the image.
// bk0 = (A / H, 2A + 1, (A + f / (f + 1)) / H, f);
// bk1 = (H when the axis wraps, else -H; 1 / H; L, the strip's last level;
//        1 / (2e + 1)).
KV_BLOCK
{
    vec4 in0m;
    mat3 in0tr;
    vec4 bk0;
    vec4 bk1;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

vec4 tap(vec2 p)
{
    return imageSelect(texture(in0, (in0tr * vec3(p, 1.0)).xy), in0m);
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
    float f = bk0.w;
    bool wrap = bk1.x > 0.0;
    float s = kvUv.y - bk0.x;
    float k = floor(s);
    float p = floor((s - k) * H);
    bool cutAbove = !wrap && k == -1.0;
    float cutLow = cutAbove ? H - p : 0.0;
    float start = cutAbove ? 0.0 : p;
    float end = p + bk0.y - (cutAbove ? H : 0.0);
    float cutHigh = wrap ? 0.0 : max(0.0, end - H);
    end -= cutHigh;

    float odd = mod(start, 2.0);
    vec4 sum = (f + cutLow + odd) * tap(kvUv - vec2(0.0, odd == 1.0 ? bk0.z : bk0.x + bk1.y));

    float cur = start + odd;
    float level = min(floor(log2(end + 0.5 - cur)), trailingZeros(cur));
    // At most two blocks per level: the loop bound only guards the driver.
    for (int i = 0; i < 64 && level >= 1.0; ++i) {
        float scale = exp2(min(level, bk1.z));
        float y = 1.0 + (fract(cur / H) - 2.0) / scale;
        y = y - mod(y, bk1.y) + 0.5 * bk1.y;
        sum += exp2(level) * texture(in1, vec2(kvUv.x, y));
        cur += exp2(level);
        level = min(floor(log2(end + 0.5 - cur)), trailingZeros(cur));
    }

    float rem = floor(end + 0.5 - cur);
    sum += (f + cutHigh + rem) * tap(kvUv + vec2(0.0, rem == 1.0 ? bk0.z : bk0.x + bk1.y));
    kvColour = sum * bk1.w;
}
