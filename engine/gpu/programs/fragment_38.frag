// One colour over the whole drawn area.
KV_BLOCK
{
    vec4 colorValue;
};

void main()
{
    kvColour = colorValue;
}
