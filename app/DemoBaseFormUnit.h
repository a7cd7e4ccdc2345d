// The banner window: three pictures across the top that open the support
// page, and the panel below them where derived windows put their controls.
#pragma once

#include <QLabel>
#include <QWidget>

namespace qv {

class TqvAppDialogs;

// A picture that reports a click.
class TqvPicture : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;

signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
};

class TqvDemoBaseForm : public QWidget {
  Q_OBJECT
public:
  TqvDemoBaseForm(TqvAppDialogs& ADialogs, QWidget* AParent = nullptr);

  static constexpr int ClientWidth = 623;
  static constexpr int ClientHeight = 441;
  static constexpr int LogoHeight = 78;

protected:
  virtual QString GetSupportAddress() const = 0;
  TqvAppDialogs& Dialogs() const { return FDialogs; }

  QWidget* pnlLogo = nullptr;
  TqvPicture* imLogoLeft = nullptr;
  TqvPicture* imLogoMiggle = nullptr;
  TqvPicture* imLogoRight = nullptr;
  QWidget* pnlMain = nullptr;

private:
  void CreateLogo();
  TqvPicture* CreatePicture(const char* AName, const QString& AResource);
  void CenterOnScreen();
  void LogoClick();

  TqvAppDialogs& FDialogs;
};

}  // namespace qv
