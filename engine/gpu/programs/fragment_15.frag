// Channel shuffle: each output channel is one channel of one of the two
// inputs. mux0 and mux1 are 0/1 matrices with element (column d, row i) set
// when output channel i takes channel d of that input.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    mat4 mux0;
    mat4 mux1;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 first = imageSelect(texture(in0, kvUv), in0m);
    vec4 second = imageSelect(texture(in1, kvUv), in1m);
    kvColour = mux0 * first + mux1 * second;
}
