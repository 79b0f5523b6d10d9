// Hue, saturation and lightness shifted by hsls (zero leaves the colour).
// Colours above 1 are scaled into range by k and scaled back at the end.
KV_BLOCK
{
    vec4 in0m;
    vec3 hsls;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = imageSelect(texture(in0, kvUv), in0m);
    float top = max(c.r, max(c.g, c.b));
    float k = max(1.0, top);
    vec3 rgb = c.rgb / k;
    float n = top / k;
    // z is the smallest component; w the hue sector it implies.
    vec4 xyzw;
    if (rgb.r <= min(rgb.g, rgb.b))
        xyzw = vec4(rgb.g, rgb.b, rgb.r, 3.0);
    else if (rgb.g <= min(rgb.r, rgb.b))
        xyzw = vec4(rgb.b, rgb.r, rgb.g, 5.0);
    else
        xyzw = vec4(rgb.r, rgb.g, rgb.b, 1.0);
    float z = xyzw.z;
    float lightness = 0.5 * (z + n);
    float chroma = n - z;
    float hue = xyzw.w - (xyzw.x - xyzw.y + 3.0 / 4096.0) / (chroma + 1.0 / 4096.0);
    float saturation = chroma / ((1.0 + 1.0 / 4096.0) - abs(1.0 - (z + n)));
    hue += hsls.x;
    saturation = clamp(saturation + hsls.y, 0.0, 1.0);
    lightness = clamp(lightness + hsls.z, 0.0, 1.0);
    float turns = hue * 0.166666672;
    float h = turns - floor(turns);
    vec3 t = clamp(abs(vec3(h) - vec3(0.5, 0.333333343, 0.666666687)) * vec3(6.0, -6.0, -6.0) + vec3(-1.0, 2.0, 2.0),
                   0.0, 1.0);
    float q = lightness + saturation * (0.5 - abs(0.5 - lightness));
    float p = 2.0 * lightness - q;
    kvColour = vec4(mix(vec3(p), vec3(q), t) * k, c.a);
}
