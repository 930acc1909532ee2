// The shared library is made of the component archives; this file gives it a source.
