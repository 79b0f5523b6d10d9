// Vector shapes: vertices in texture space (0..1 over the target); the
// position is also the texture coordinate.
KV_ATTRIBUTE(0, vec2, pos);
#ifndef KV_POSITION_ONLY // as in vertex shader 0
KV_VARYING_OUT(1, vec2, kvUv);
#endif

void main()
{
#ifndef KV_POSITION_ONLY
    kvUv = pos;
#endif
    gl_Position = vec4(pos.x * 2.0 - 1.0, KV_CLIP_Y(pos.y * 2.0 - 1.0), 0.0, 1.0);
}
