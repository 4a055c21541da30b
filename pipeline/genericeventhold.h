#pragma once

// libXext keeps one list of the displays that use the X Generic Event extension, and frees it,
// without a lock, when the last of them closes. Every GL sink opens displays of its own that join
// it (Mesa's software GL attaches shared memory through them), and closes them as its pipeline
// goes: two pipelines going down at once, on their own threads, then free the list twice. A
// display held open for the life of the process keeps the list from ever emptying. Does nothing
// without an X display.
void holdGenericEventList();
