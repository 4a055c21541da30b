#pragma once

// Registers, once, a check of every answer the RTSP source gets to its requests, made before the
// source reads it. GStreamer 1.22's source crashes on a Digest challenge without parameters
// ("WWW-Authenticate: Digest xxxx"), and a Range answer naming no real date gives criticals: the
// check drops such a challenge, and holds a Range to the stream clock; and as the source follows
// redirects without end, it ends a loop of them with an error. Each says so in the log. The
// source reads the list of such checks as its first instance is made, so this must come first.
void checkServerAnswers();
