// Coverage of the text programs: the red of tx0 at the pixel mapped into
// the coverage image's box by txroi (offset xy, scale zw), 0 outside it.
float textCoverage(vec2 uv)
{
    vec2 t = (uv + txroi.xy) * txroi.zw;
    bool inside = t.x > 0.0 && t.x < 1.0 && t.y > 0.0 && t.y < 1.0;
    return inside ? texture(tx0, t).r : 0.0;
}
