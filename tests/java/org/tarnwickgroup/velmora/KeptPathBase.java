package org.tarnwickgroup.velmora;

/** The superclass of {@link KeptPathSample}, whose field the subclass hides. */
public class KeptPathBase {
    public int shadowed = 1;
}
