// Build-time tool that paints the monitor's icons (an in/out board and the start and stop faces)
// into PNG files of every size the program uses, and writes the resource file that lists them.
//
// Usage: MakeIcons OUTPUT_DIR. Writes OUTPUT_DIR/<id>-<size>.png and OUTPUT_DIR/monitor_icons.qrc.
// The drawings are vector paths in a 64 by 64 box, scaled to each size, so small sizes stay crisp.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdio>
#include <vector>

namespace {

enum class Board { Running, Stopped };

// An in/out board: a framed panel with three name rows, each with a peg in the "in" column
// (running: every peg green, in) or in the "out" column (stopped: every peg red, out).
void PaintBoard(QPainter& p, Board board) {
    const bool bRunning = board == Board::Running;
    const QColor frame = bRunning ? QColor(0x1e, 0x5a, 0xa8) : QColor(0x5f, 0x63, 0x68);
    const QColor face(0xfb, 0xfb, 0xf7);
    const QColor name = bRunning ? QColor(0x7a, 0x8c, 0xa3) : QColor(0x9a, 0x9a, 0x9a);
    const QColor peg = bRunning ? QColor(0x2e, 0xa0, 0x43) : QColor(0xd3, 0x2f, 0x2f);
    const QColor slot(0xd8, 0xd8, 0xd2);

    p.setPen(Qt::NoPen);
    p.setBrush(frame);
    p.drawRoundedRect(QRectF(2, 4, 60, 56), 7, 7);
    p.setBrush(face);
    p.drawRoundedRect(QRectF(7, 9, 50, 46), 3, 3);

    // Column heads: a short bar over each peg column.
    p.setBrush(frame);
    p.drawRect(QRectF(36, 12, 8, 3));
    p.drawRect(QRectF(47, 12, 8, 3));

    for (int row = 0; row < 3; ++row) {
        const qreal y = 19 + row * 12;
        p.setBrush(name);
        p.drawRoundedRect(QRectF(11, y + 2, 21, 5), 2, 2);
        const qreal inX = 40, outX = 51, cy = y + 4.5;
        p.setBrush(slot);
        p.drawEllipse(QPointF(inX, cy), 3, 3);
        p.drawEllipse(QPointF(outX, cy), 3, 3);
        p.setBrush(peg);
        p.drawEllipse(QPointF(bRunning ? inX : outX, cy), 4.6, 4.6);
    }
}

// The start face: a green triangle pointing right.
void PaintStart(QPainter& p) {
    QPainterPath path;
    path.moveTo(14, 7);
    path.lineTo(56, 32);
    path.lineTo(14, 57);
    path.closeSubpath();
    p.setPen(QPen(QColor(0x1b, 0x6e, 0x2c), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0x34, 0xb0, 0x4f));
    p.drawPath(path);
}

// The stop face: a red rounded square.
void PaintStop(QPainter& p) {
    p.setPen(QPen(QColor(0x8e, 0x1b, 0x1b), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xde, 0x3b, 0x3b));
    p.drawRoundedRect(QRectF(10, 10, 44, 44), 6, 6);
}

struct IconRecipe {
    int nId;
    void (*paint)(QPainter&);
    std::vector<int> sizes;
};

bool WriteIcon(const QString& dir, const IconRecipe& recipe, QTextStream& qrc) {
    for (int size : recipe.sizes) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(size / 64.0, size / 64.0);
            recipe.paint(p);
        }
        const QString file = QStringLiteral("%1-%2.png").arg(recipe.nId).arg(size);
        if (!image.save(dir + '/' + file, "PNG")) {
            std::fprintf(stderr, "MakeIcons: cannot write %s\n", qPrintable(dir + '/' + file));
            return false;
        }
        qrc << "    <file>" << file << "</file>\n";
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "MakeIcons: cannot create %s\n", argv[1]);
        return 1;
    }
    const std::vector<int> boardSizes{16, 22, 24, 32, 48, 64, 128, 256};
    const std::vector<int> faceSizes{16, 20, 24, 32, 48};
    const IconRecipe recipes[] = {
        {128, [](QPainter& p) { PaintBoard(p, Board::Running); }, boardSizes},
        {139, [](QPainter& p) { PaintBoard(p, Board::Stopped); }, boardSizes},
        {130, PaintStart, faceSizes},
        {131, PaintStop, faceSizes},
    };

    QString text;
    QTextStream qrc(&text);
    qrc << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/icons\">\n";
    for (const IconRecipe& recipe : recipes) {
        if (!WriteIcon(dir, recipe, qrc)) {
            return 1;
        }
    }
    qrc << "  </qresource>\n</RCC>\n";
    qrc.flush();

    QFile file(dir + "/monitor_icons.qrc");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.toUtf8()) != text.toUtf8().size()) {
        std::fprintf(stderr, "MakeIcons: cannot write the resource file\n");
        return 1;
    }
    return 0;
}
