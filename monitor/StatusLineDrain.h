// The status list's feeding from the queue of status lines: a tick takes at most a bounded
// number of queued lines and adds them to the list in one batch, so that a burst of lines costs
// the window thread the same per line whatever the list's length, and the trim before each tick
// keeps the list near its limit.
#pragma once

#include <QStringList>

class CHorzListBox;

// The most lines one tick of the status-queue timer moves into the list; the rest wait for the
// next ticks, in their order.
constexpr int kMaxStatusLinesPerTick = 250;

// Removes up to nMax of the oldest queued lines (under the queue's lock) and returns them as the
// list shows them (the server's single-byte texts as Latin-1). An empty line, which the queue
// functions never store, ends the take.
QStringList TakeStatusLines(int nMax);

// Appends the lines at the end of the list in one insertion and scrolls once, so that the
// newest line shows at the bottom. No lines: the list is left as it is.
void AppendStatusLines(CHorzListBox& list, const QStringList& lines);
