import { Link } from "wouter-preact";
import { PageLayout } from "../components/layout";
import { screenPath } from "../routes";
import { screens } from "./index";

const cards = screens.flatMap(({ place, title, card }) => (card ? [{ Icon: card, title, path: screenPath(place, title) }] : []));

// Its layout restores the menu's window, whatever size the screen before it had.
export function MainMenu() {
  return (
    <PageLayout>
      <div class="menu">
        {cards.map(({ Icon, title, path }) => (
          <Link key={path} href={path} class="card">
            <Icon class="card-icon" />
            <span class="card-label">{title}</span>
          </Link>
        ))}
      </div>
    </PageLayout>
  );
}
