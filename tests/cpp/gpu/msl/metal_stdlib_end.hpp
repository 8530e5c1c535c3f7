// Ends the qualifier macros of the Metal standard library stand-in after a shader's text.
#undef device
#undef threadgroup
#undef constant
#undef thread
#undef kernel
#undef vertex
#undef fragment
