// Direction of the texts a right-to-left screen shows. A text takes its paragraph direction from
// its first strong letter, so an Arabic or Persian sentence that begins with "VPN" would read
// from left to right, and an English sentence given a right-to-left mark would put its full stop
// at the wrong end. Each text therefore gets a base of its own, and a value joined into a
// translated text (a failure, a latency) is isolated from the text around it.
#pragma once

#include <QString>
#include <QStringView>

namespace tovi::app::bidi {

// True when the text holds a right-to-left letter (Arabic, Persian, Hebrew).
bool hasRightToLeftLetters(QStringView text);

// The text with a right-to-left mark before it when it holds right-to-left letters; any other
// text unchanged, so an English sentence keeps its own direction.
QString withOwnBase(const QString& text);

// The value between a first-strong isolate and its pop: it takes its own direction and does not
// reorder the translated text it is joined to.
QString isolate(const QString& value);

// A translated prefix followed directly by a value of any script ("Save failed: " and a reason).
QString joined(const QString& prefix, const QString& value);

}  // namespace tovi::app::bidi
