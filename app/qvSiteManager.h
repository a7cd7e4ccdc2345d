// The site manager: the saved sites in a list beside the fields of the one
// selected (general, transfer, proxy and firewall settings), with New,
// Delete, Save and Connect. Passwords go to and come from the secret
// store; without one they are only used for the connect that follows.
#pragma once

#include <QDialog>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "app/qvPasswordStore.h"
#include "app/qvSites.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;

namespace qv {

class TqvSiteManagerDialog : public QDialog {
  Q_OBJECT
public:
  TqvSiteManagerDialog(const TqvSiteFile& AFile, TqvPasswordStore& APasswords, QWidget* AParent = nullptr);

  // The sites as edited (the selected one's fields included).
  std::vector<TqvSite> Sites();
  // Asked before a site is deleted; a question box unless replaced (tests).
  std::function<bool(const QString& ASiteName)> ConfirmDelete;

signals:
  // Connect was clicked: the site (saved first) and the secrets as its
  // fields hold them.
  void ConnectRequested(const qv::TqvSite& ASite, const qv::TqvSiteSecrets& ASecrets);

private:
  QWidget* CreateGeneralPage();
  QWidget* CreateTransferPage();
  QWidget* CreateProxyPage();
  QWidget* CreateFirewallPage();
  void CreateButtons(QVBoxLayout* AColumn);
  void ConnectFields();

  void LoadSites();
  void FillList();
  void SelectSite(int AIndex);
  void ShowSite(int AIndex);
  // The fields into the selected site and its secrets.
  void TakeFields();
  void UpdateFieldStates();
  void ReadSecrets(const QString& AId);
  QLineEdit* SecretEdit(TqvSecretKind AKind) const;

  void NewSite();
  void DeleteSite();
  // False when the sites file could not be written (the reason is shown).
  bool Save();
  void ConnectSite();
  void ShowStatus(const QString& AText);
  void SecretStoreFailed(const QString& AError);

  const TqvSiteFile& FFile;
  TqvPasswordStore& FPasswords;
  std::vector<TqvSite> FSites;
  std::map<QString, TqvSiteSecrets> FSecrets;  // by site Id, as read or typed
  std::set<std::pair<QString, TqvSecretKind>> FEditedSecrets;
  std::set<QString> FSecretsRead;  // sites whose secrets were asked for
  std::vector<QString> FDeletedIds;
  int FCurrent = -1;
  bool FShowing = false;  // fields are being filled, not edited
  bool FSecretStoreMissing = false;

  QListWidget* lstSites;
  QPushButton *btnNewSite, *btnDeleteSite, *btnConnect, *btnSave, *btnClose;
  QTabWidget* tabSite;
  QLineEdit *edtName, *edtHost, *edtUser, *edtPassword, *edtAccount;
  QComboBox *cbProtocol, *cbLogin;
  QSpinBox* spnPort;
  QCheckBox* chkPassive;
  QComboBox* cbEncoding;
  QLineEdit *edtCharSet, *edtLocalDir, *edtRemoteDir;
  QComboBox* cbProxyType;
  QLineEdit *edtProxyHost, *edtProxyUser, *edtProxyPassword;
  QSpinBox* spnProxyPort;
  QComboBox* cbFirewallType;
  QLineEdit *edtFirewallHost, *edtFirewallUser, *edtFirewallPassword;
  QSpinBox* spnFirewallPort;
  QCheckBox* chkFirewallResolves;
  QLabel* lblStatus;
};

}  // namespace qv
