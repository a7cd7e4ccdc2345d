// Draws the banner pictures at build time (left 406, middle stretched,
// right 209 pixels wide; 78 high) into the folder given.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>

namespace {

// The rose's centre and the text boxes in main are placed by hand for this height, so a new value
// means moving them too.
constexpr int Height = 78;

// The colour changes only from top to bottom, so each column of pixels is the same and the three
// pictures join without a seam.
void PaintBackground(QPainter& APainter, int AWidth) {
  QLinearGradient g(0, 0, 0, Height);
  g.setColorAt(0, QColor(0x12, 0x4e, 0x78));
  g.setColorAt(1, QColor(0x0b, 0x2f, 0x4a));
  APainter.fillRect(0, 0, AWidth, Height, g);
  // Painted after the gradient, which it covers in rows 75 to 77.
  APainter.fillRect(0, Height - 3, AWidth, 3, QColor(0xf2, 0xa5, 0x41));
}

// A compass rose: the chart makers' mark the program is named after.
void PaintRose(QPainter& APainter, QPointF ACenter, double ARadius) {
  APainter.setPen(QPen(QColor(0xf2, 0xa5, 0x41), 1.5));
  APainter.setBrush(Qt::NoBrush);
  APainter.drawEllipse(ACenter, ARadius, ARadius);
  for (int i = 0; i < 8; ++i) {
    // Angle 0 points up and grows clockwise, since y runs downwards: i = 2 gives a quarter turn
    // and the offset (r, 0), straight right.
    const double a = i * M_PI / 4;
    const double r = i % 2 == 0 ? ARadius : ARadius * 0.6;
    QPainterPath p;
    p.moveTo(ACenter + QPointF(std::sin(a) * r, -std::cos(a) * r));
    // The base corners lie a quarter turn to either side of the point: for radius 27 that is 4.05
    // pixels each way.
    p.lineTo(ACenter + QPointF(std::sin(a + M_PI / 2) * ARadius * 0.15, -std::cos(a + M_PI / 2) * ARadius * 0.15));
    p.lineTo(ACenter + QPointF(std::sin(a - M_PI / 2) * ARadius * 0.15, -std::cos(a - M_PI / 2) * ARadius * 0.15));
    p.closeSubpath();
    APainter.fillPath(p, i % 2 == 0 ? QColor(0xff, 0xff, 0xff) : QColor(0xa8, 0xc8, 0xe0));
  }
}

void PaintText(QPainter& APainter, const QRect& ARect, const QString& AText, int APixels, bool ABold,
               Qt::Alignment AAlign) {
  QFont f("DejaVu Sans");
  // Pixels, not points, so the text keeps its size whatever the screen's resolution.
  f.setPixelSize(APixels);
  f.setBold(ABold);
  APainter.setFont(f);
  APainter.setPen(Qt::white);
  APainter.drawText(ARect, AAlign, AText);
}

bool Save(const QImage& AImage, const QDir& ADir, const char* AName) {
  const QString path = ADir.filePath(AName);
  if (AImage.save(path, "PNG")) return true;
  std::fprintf(stderr, "bannerGen: cannot write %s\n", qPrintable(path));
  return false;
}

QImage Picture(int AWidth) {
  // A new QImage holds undefined pixels; PaintBackground has to cover the full width and height.
  QImage image(AWidth, Height, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  PaintBackground(p, AWidth);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // Fonts need the application object, so it comes before any drawing of text.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bannerGen OUTPUT_DIR\n");
    return 2;
  }
  QDir dir(QString::fromLocal8Bit(argv[1]));
  dir.mkpath(".");

  QImage left = Picture(406);
  {
    // The inner block ends this painter before the picture is saved.
    QPainter p(&left);
    p.setRenderHint(QPainter::Antialiasing);
    PaintRose(p, {39, 37}, 27);
    PaintText(p, {80, 8, 320, 40}, "Portulan", 30, true, Qt::AlignLeft | Qt::AlignVCenter);
    PaintText(p, {82, 46, 320, 20}, "FTP client for Linux", 13, false, Qt::AlignLeft | Qt::AlignVCenter);
  }
  // Eight columns are enough, being identical and stretched later.
  QImage middle = Picture(8);
  QImage right = Picture(209);
  {
    QPainter p(&right);
    p.setRenderHint(QPainter::Antialiasing);
    PaintText(p, {0, 20, 196, 36}, QString::fromUtf8("Support \u203a"), 15, true, Qt::AlignRight | Qt::AlignVCenter);
  }
  // The first failed write skips the rest and makes the exit code 1.
  const bool ok = Save(left, dir, "logo-left.png") && Save(middle, dir, "logo-middle.png") &&
                  Save(right, dir, "logo-right.png");
  return ok ? 0 : 1;
}
