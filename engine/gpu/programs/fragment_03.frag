// One colour over the whole drawn area.
KV_BLOCK
{
    vec4 col0;
};

void main()
{
    kvColour = col0;
}
