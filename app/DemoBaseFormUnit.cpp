/*
 * Builds a fixed-size window from a picture strip above an empty panel that subclasses fill. The
 * constructor makes both as child widgets, so Qt deletes them with the window. A left click
 * travels from a picture's signal to LogoClick, which asks the subclass for an address and hands
 * it to the dialogs object, held by reference and so required to outlive the window.
 */
#include "app/DemoBaseFormUnit.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>

#include "app/qvAppDialogs.h"

namespace qv {

void TqvPicture::mouseReleaseEvent(QMouseEvent* AEvent) {
  QLabel::mouseReleaseEvent(AEvent);
  // Releasing outside the picture cancels the click, as with a button.
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint())) emit clicked();
}

TqvDemoBaseForm::TqvDemoBaseForm(TqvAppDialogs& ADialogs, QWidget* AParent) : QWidget(AParent), FDialogs(ADialogs) {
  // Tahoma where installed; else fonts of similar width, so the captions
  // fit the fixed layout.
  QFont font;
  font.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"});
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(ClientWidth, ClientHeight);
  CreateLogo();
  pnlMain = new QWidget(this);
  pnlMain->setObjectName("pnlMain");
  pnlMain->setGeometry(0, LogoHeight, ClientWidth, ClientHeight - LogoHeight);
  // Needs the fixed size set above, since the offset comes from rect().
  CenterOnScreen();
}

void TqvDemoBaseForm::CreateLogo() {
  pnlLogo = new QWidget(this);
  pnlLogo->setObjectName("pnlLogo");
  pnlLogo->setGeometry(0, 0, ClientWidth, LogoHeight);
  auto* row = new QHBoxLayout(pnlLogo);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  imLogoLeft = CreatePicture("imLogoLeft", ":/banner/logo-left.png");
  imLogoMiggle = CreatePicture("imLogoMiggle", ":/banner/logo-middle.png");
  imLogoRight = CreatePicture("imLogoRight", ":/banner/logo-right.png");
  // The fixed sides take 406 + 209 = 615 of 623 pixels, so the middle picture is stretched over
  // the remaining 8.
  imLogoLeft->setFixedSize(406, LogoHeight);
  imLogoRight->setFixedSize(209, LogoHeight);
  imLogoMiggle->setScaledContents(true);
  imLogoMiggle->setMinimumWidth(0);
  imLogoMiggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  imLogoMiggle->setFixedHeight(LogoHeight);
  row->addWidget(imLogoLeft);
  row->addWidget(imLogoMiggle, 1);
  row->addWidget(imLogoRight);
}

TqvPicture* TqvDemoBaseForm::CreatePicture(const char* AName, const QString& AResource) {
  // pnlLogo must already exist, as it becomes the parent.
  auto* picture = new TqvPicture(pnlLogo);
  picture->setObjectName(AName);
  picture->setPixmap(QPixmap(AResource));
  picture->setCursor(Qt::PointingHandCursor);
  connect(picture, &TqvPicture::clicked, this, [this] { LogoClick(); });
  return picture;
}

void TqvDemoBaseForm::CenterOnScreen() {
  // On a 1920x1040 area at the origin, (959,519) - (311,220) puts the corner at (648,299).
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TqvDemoBaseForm::LogoClick() {
  // Asked at click time because the pure virtual cannot be called from this class's constructor;
  // an empty address makes the click do nothing.
  const QString address = GetSupportAddress();
  if (!address.isEmpty()) FDialogs.OpenUrl(address);
}

}  // namespace qv
