// The precompiled headers' own targets compile this empty unit.
