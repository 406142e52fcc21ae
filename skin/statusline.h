// The status line under the progress bar. The skin gives it a fixed box and a
// font; a long text (a stall's cause and what to do, under the amounts) is
// wrapped and, where it still does not fit, drawn smaller rather than cut.
#pragma once

class QLabel;
class QString;

// The skin's own look of the line, which every text starts from.
void setStatusLineStyle(QLabel *label, const QString &styleSheet);

// Shows `text` whole where it fits at no less than a readable size; what
// still does not fit is cut, and the whole text is the line's tool tip.
void showStatusText(QLabel *label, const QString &text);
