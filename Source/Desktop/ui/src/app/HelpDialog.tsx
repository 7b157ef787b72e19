import { useState } from "react";
import { Modal } from "../ui/Modal";
import type { DialogProps } from "./dialogs";

export const APP_VERSION = "0.5.1";

export const HELP_QUESTIONS: { id: string; question: string; answer: string[] }[] = [
  {
    id: "checkout",
    question: "What is checking out?",
    answer: [
      'To check out a file or folder, select it and click "Checkout". Checking out gives you the exclusive right to edit it: while a file is checked out to you, nobody else can submit changes to it. This protects your work from being overwritten and stops two people from editing the same file at the same time, so you never lose changes to a surprise conflict.',
    ],
  },
  {
    id: "revert",
    question: "What does reverting mean?",
    answer: [
      "Reverting a local file resets it to the server’s version. It discards your changes and gives you a clean, up-to-date copy of the file.",
      "Reverting a server file will perform a rollback, changing the file to match a previous revision exactly as it was then. The graph view can help you view a file with complex history to find a specific revision.",
    ],
  },
  {
    id: "howto",
    question: "How should I use revision control?",
    answer: [
      'Start every work session by checking out what you plan to touch, so nobody else changes it while you work. When you’re done, mark any brand-new files to be added, then select all your changes and click "Submit", or click "List Changes" first to review everything you’ve changed. Write a brief but accurate description of what you did and submit. If something conflicts, the client will try its best to tell you exactly why so you can sort it out.',
    ],
  },
  {
    id: "upload",
    question: "Why can't I upload a file?",
    answer: [
      "A submit can be refused for a few reasons. The file’s name might break a cross-platform naming rule, which shows up as a naming issue status. The file might be on the ignore list (ignore.txt), which deliberately keeps things like settings and temporary files out of the shared repository. Or the file might conflict with a newer copy already on the server because someone changed it since you last synced. Revert to pull the latest version, then re-apply your work and submit again.",
    ],
  },
  {
    id: "multi-device",
    question: "How do I use a repository with multiple devices?",
    answer: [
      "Each device is its own workspace and can check out files independently. A lock is tied to the device that made it, so if you make changes on one computer you must check them in (submit) before you can use them on another. If you get stuck, say because you left something checked out on a computer you can’t reach, you can force check-in your own files from your device list.",
    ],
  },
  {
    id: "engine",
    question: "How can I use Norvane in my engine's editor?",
    answer: [
      'Norvane has plugins to allow you to check out and submit files in Unreal and Unity. If your project matches one of the compatible engines, click the "Engine Integration" button in the repository window to install the plugin to your project. Refer to the documentation for further details on using a specific plugin.',
    ],
  },
];

export function HelpDialog({ onClose }: DialogProps) {
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const toggle = (id: string) =>
    setOpen((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  return (
    <Modal
      title="Help"
      icon="assets/help.svg"
      onClose={onClose}
      className="app-modal--help"
      footer={
        <>
          <span className="help-footnote">
            Norvane <span className="help-version-number">{APP_VERSION}</span>
          </span>
          <button type="button" className="nrv-btn nrv-btn--primary" onClick={onClose}>
            Close
          </button>
        </>
      }
    >
      <div className="help-faq">
        {HELP_QUESTIONS.map((q) => {
          const expanded = open.has(q.id);
          return (
            <div key={q.id} className={`help-faq-item${expanded ? " help-faq-item--open" : ""}`}>
              <button type="button" className="help-faq-question" aria-expanded={expanded} onClick={() => toggle(q.id)}>
                <img className="help-faq-chevron" src="assets/arrow_right.svg" alt="" />
                <span className="help-faq-question-text">{q.question}</span>
              </button>
              {expanded && (
                <div className="help-faq-answer">
                  {q.answer.map((p, i) => (
                    <p key={i}>{p}</p>
                  ))}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </Modal>
  );
}
