// Shared part of the pattern shape programs (drawn with vertex shader 2).
// kvLocal: the fragment's shape-local coordinates, the shape spanning -1..1
// on both axes; kvColour0: the instance colour with red, green and blue
// already multiplied by the intensity; kvShape: the shape parameter.
// The programs read no uniform: their block is vertex shader 2's (roi0,
// sz), which the fragment stage does not declare.
KV_VARYING_IN(1, vec2, kvLocal);
KV_FLAT_IN(2, vec4, kvColour0);
KV_FLAT_IN(3, float, kvShape);

// Disc support: fragments outside the unit circle are discarded; returns
// r2 = u^2 + v^2.
float discSupport()
{
    float r2 = dot(kvLocal, kvLocal);
    if (r2 > 1.0) discard;
    return r2;
}

// Square support: fragments outside -1..1 on either axis are discarded.
void squareSupport()
{
    if (max(abs(kvLocal.x), abs(kvLocal.y)) > 1.0) discard;
}

// 1 + t^2 (2t - 3): one minus the smooth step of t.
float smoothFall(float t)
{
    return 1.0 + t * t * (2.0 * t - 3.0);
}
