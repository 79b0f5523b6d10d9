// One colour over the whole drawn area (vector shapes with a colour fill:
// vertex shader 1 places the shape).
KV_BLOCK
{
    vec4 col0;
};

void main()
{
    kvColour = col0;
}
