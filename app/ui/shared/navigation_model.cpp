/*
 * Edits the route stack, then reports through announce(). The constructor adds an entry and both
 * ways back keep the bottom one, so reading the top route is valid.
 */
#include "ui/shared/navigation_model.h"

namespace tovi::app {

NavigationModel::NavigationModel(QObject* parent) : QObject(parent) {
  routes_.push_back(make(QString::fromLatin1(kHomeRoute)));
}

QStringList NavigationModel::routeNames() const {
  QStringList names;
  for (const Route& route : routes_) names << route.name;
  return names;
}

void NavigationModel::push(const QString& name) {
  routes_.push_back(make(name));
  announce(Change::Pushed);
}

void NavigationModel::replace(const QString& name) {
  routes_.back() = make(name);
  announce(Change::Replaced);
}

bool NavigationModel::back() {
  if (routes_.size() < 2) return false;
  routes_.pop_back();
  announce(Change::Popped);
  return true;
}

// However many screens go, one Popped is sent: from "/", "settings", "account" listeners hear
// once, with "/" on top.
void NavigationModel::backToHome() {
  if (routes_.size() < 2) return;
  routes_.resize(1);
  announce(Change::Popped);
}

// Even at home this makes a new key, hence a new page.
void NavigationModel::resetToHome() {
  routes_.clear();
  routes_.push_back(make(QString::fromLatin1(kHomeRoute)));
  announce(Change::Reset);
}

void NavigationModel::announce(Change change) {
  emit routesChanged();
  emit changed(change, routes_.back().name, routes_.back().key);
}

}  // namespace tovi::app
