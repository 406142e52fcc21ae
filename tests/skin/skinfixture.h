// Small helpers for the skin tests: solid test images, pixel probes, and a
// sandbox in which a main window can be built with a given skin.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

namespace skintest {

// Writes a w x h image filled with one colour to the game configuration
// directory (set up by testsupport::setUpPaths) under the given name.
void writeImage(const QString &name, int w, int h, const QColor &colour);

// A top-level test widget would paint the window background; the launcher's
// widgets live in a translucent window, so tests make theirs see-through.
void seeThrough(class QWidget *widget);

// The grabbed widget as a straight-alpha image, one pixel per logical pixel.
QImage grabImage(class QWidget *widget);

// The sample game configuration shipped in demo/game_config.
QString sampleConfigDir();
QByteArray sampleConfig();
// Copies the sample skin's images into the sandbox's configuration directory.
void copySampleSkin();

} // namespace skintest
