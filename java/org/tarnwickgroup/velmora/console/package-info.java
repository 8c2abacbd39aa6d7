/**
 * The {@code velmora} command ({@code java -jar velmora.jar}): the stand-alone Lua 5.1
 * interpreter with the {@code velmora} module open. It uses the public API of {@link
 * org.tarnwickgroup.velmora} only.
 */
package org.tarnwickgroup.velmora.console;
